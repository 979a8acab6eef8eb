<?xml version="1.0" encoding="UTF-8"?>
<!-- One domain: its name, user limit and alias names, its verification
     sources and mail servers in the order they are asked (first one on top)
     and its administrators. The form is posted by domain_admin.js; the
     ordered lists are moved with their buttons, by mouse or keyboard. A
     domain's administrator sees the name and the aliases without changing
     them. -->
<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform">
  <xsl:import href="common/site.xsl"/>

  <xsl:variable name="qm-domain" select="/root/Domain"/>
  <xsl:variable name="qm-global" select="/root/Access/IsGlobalAdmin = '1'"/>

  <xsl:template match="/">
    <xsl:call-template name="qm-page">
      <xsl:with-param name="title">
        <xsl:choose>
          <xsl:when test="$qm-domain">[$Edit domain$]</xsl:when>
          <xsl:otherwise>[$New domain$]</xsl:otherwise>
        </xsl:choose>
      </xsl:with-param>
      <xsl:with-param name="scripts">domain_admin.js</xsl:with-param>
    </xsl:call-template>
  </xsl:template>

  <xsl:template match="root" mode="content">
    <xsl:variable name="d" select="$qm-domain"/>
    <xsl:if test="$d">
      <!-- What belongs to this domain, each on its own page. -->
      <ul class="qm-links" id="qm-domain-links">
        <li><a id="qm-domain-users" href="Quillmere.dll?view=user_list&amp;List=1&amp;domain={$d/@id}">[$Users of this domain$]</a></li>
        <li><a id="qm-domain-new-user" href="Quillmere.dll?view=user_edit&amp;domain={$d/@id}">[$New user$]</a></li>
        <li><a id="qm-domain-admins" href="Quillmere.dll?view=admin_list&amp;List=1&amp;domain={$d/@id}">[$Administrators of this domain$]</a></li>
        <xsl:if test="$qm-global">
          <li><a id="qm-domain-servers" href="Quillmere.dll?view=mail_server_list&amp;List=1&amp;domain={$d/@id}">[$Mail servers of this domain$]</a></li>
          <li><a id="qm-domain-sources" href="Quillmere.dll?view=verify_source_list&amp;List=1&amp;domain={$d/@id}">[$Verification sources of this domain$]</a></li>
          <li><a id="qm-domain-pop" href="Quillmere.dll?view=pop_accounts_list&amp;List=1&amp;domain={$d/@id}">[$POP3 accounts of this domain$]</a></li>
        </xsl:if>
      </ul>
    </xsl:if>
    <form id="qm-domain-form" class="qm-form" method="post" action="Quillmere.dll?view=domain_edit&amp;POSTXML=1"
          data-domain="{$d/@id}" data-saved="[$The domain was saved.$]">
      <xsl:call-template name="qm-token-field"/>
      <xsl:choose>
        <xsl:when test="$qm-global">
          <xsl:call-template name="qm-field">
            <xsl:with-param name="id">qm-domain-name</xsl:with-param>
            <xsl:with-param name="name">DomainName</xsl:with-param>
            <xsl:with-param name="label">[$Domain name$]</xsl:with-param>
            <xsl:with-param name="value" select="$d/Name"/>
            <xsl:with-param name="required">1</xsl:with-param>
            <xsl:with-param name="autocomplete">off</xsl:with-param>
          </xsl:call-template>
        </xsl:when>
        <xsl:otherwise>
          <!-- Shown, never changed: renaming a domain is a global administrator's. -->
          <div class="qm-field">
            <label for="qm-domain-name">[$Domain name$]</label>
            <input type="text" id="qm-domain-name" name="DomainName" value="{$d/Name}" readonly="readonly"
                   aria-describedby="qm-domain-name-hint"/>
            <p class="qm-hint" id="qm-domain-name-hint">[$Only a global administrator renames a domain.$]</p>
          </div>
        </xsl:otherwise>
      </xsl:choose>
      <xsl:call-template name="qm-field">
        <xsl:with-param name="id">qm-domain-authpwd</xsl:with-param>
        <xsl:with-param name="name">AuthPwd</xsl:with-param>
        <xsl:with-param name="label">[$Domain password$]</xsl:with-param>
        <xsl:with-param name="type">password</xsl:with-param>
        <xsl:with-param name="value" select="$d/AuthPwd"/>
        <xsl:with-param name="autocomplete">new-password</xsl:with-param>
      </xsl:call-template>
      <xsl:if test="$qm-global">
        <div class="qm-field qm-field-check">
          <input type="checkbox" id="qm-limit-users" name="LimitUsers" value="1">
            <xsl:if test="$d and $d/@maxusers &gt;= 0"><xsl:attribute name="checked">checked</xsl:attribute></xsl:if>
          </input>
          <label for="qm-limit-users">[$Limit the number of users$]</label>
        </div>
        <xsl:call-template name="qm-field">
          <xsl:with-param name="id">qm-max-users</xsl:with-param>
          <xsl:with-param name="name">MaxUsers</xsl:with-param>
          <xsl:with-param name="label">[$User limit$]</xsl:with-param>
          <xsl:with-param name="type">number</xsl:with-param>
          <xsl:with-param name="value"><xsl:if test="$d/@maxusers &gt;= 0"><xsl:value-of select="$d/@maxusers"/></xsl:if></xsl:with-param>
        </xsl:call-template>
      </xsl:if>
      <div class="qm-field qm-field-check">
        <input type="checkbox" id="qm-nouvs" name="NoUVS" value="1">
          <xsl:if test="$d/@nouvs = '1'"><xsl:attribute name="checked">checked</xsl:attribute></xsl:if>
        </input>
        <label for="qm-nouvs">[$No verification sources$]</label>
      </div>

      <fieldset id="qm-domain-aliases">
        <legend>[$Domain aliases$]</legend>
        <!-- An alias takes in a whole domain's mail: only a global
             administrator adds or changes one; the others see them. -->
        <xsl:if test="not($qm-global)">
          <p class="qm-hint" id="qm-domain-aliases-hint">[$Only a global administrator adds or changes domain aliases.$]</p>
          <xsl:if test="not($d/DomainAlias)">
            <p id="qm-domain-no-aliases">[$This domain has no aliases.$]</p>
          </xsl:if>
        </xsl:if>
        <xsl:for-each select="$d/DomainAlias">
          <xsl:call-template name="qm-domain-alias">
            <xsl:with-param name="n" select="position()"/>
            <xsl:with-param name="value" select="Name"/>
          </xsl:call-template>
        </xsl:for-each>
        <xsl:if test="$qm-global">
          <xsl:call-template name="qm-domain-alias">
            <xsl:with-param name="n" select="count($d/DomainAlias) + 1"/>
          </xsl:call-template>
          <button type="button" class="qm-button qm-button-plain" id="qm-add-domain-alias">[$Add another alias$]</button>
        </xsl:if>
      </fieldset>

      <xsl:call-template name="qm-ordered-picker">
        <xsl:with-param name="id">sources</xsl:with-param>
        <xsl:with-param name="legend">[$Verification sources$]</xsl:with-param>
        <xsl:with-param name="chosen" select="$d/AuthServer"/>
        <xsl:with-param name="offered" select="/root/AuthServer[not(@id = $d/AuthServer/@id)]"/>
        <xsl:with-param name="default" select="/root/DefaultUVSDefined = '1'"/>
      </xsl:call-template>
      <xsl:call-template name="qm-ordered-picker">
        <xsl:with-param name="id">servers</xsl:with-param>
        <xsl:with-param name="legend">[$Mail servers$]</xsl:with-param>
        <xsl:with-param name="chosen" select="$d/MailServer"/>
        <xsl:with-param name="offered" select="/root/MailServer"/>
        <xsl:with-param name="default" select="/root/DefaultDMSDefined = '1'"/>
      </xsl:call-template>

      <fieldset id="qm-domain-admins">
        <legend>[$Administrators$]</legend>
        <xsl:for-each select="$d/Administrator | /root/Administrator">
          <div class="qm-field qm-field-check">
            <input type="checkbox" id="qm-domain-admin-{@id}" class="qm-domain-admin" value="{@id}">
              <xsl:if test="parent::Domain"><xsl:attribute name="checked">checked</xsl:attribute></xsl:if>
            </input>
            <label for="qm-domain-admin-{@id}">
              <xsl:value-of select="RealName"/> (<xsl:value-of select="UserName"/><xsl:if test="Email != ''"><xsl:text> </xsl:text><xsl:value-of select="Email"/></xsl:if>)<xsl:if test="@global = '1'"> [$Global administrator$]</xsl:if>
            </label>
          </div>
        </xsl:for-each>
      </fieldset>
      <div class="qm-actions">
        <button type="submit" class="qm-button">[$Save$]</button>
        <a class="qm-button qm-button-plain" href="Quillmere.dll?view=domain_list&amp;List=1">[$Back to the domains$]</a>
      </div>
    </form>
  </xsl:template>

  <xsl:template name="qm-domain-alias">
    <xsl:param name="n"/>
    <xsl:param name="value"/>
    <div class="qm-field">
      <label for="qm-domain-alias-{$n}">[$Alias name$]</label>
      <input type="text" id="qm-domain-alias-{$n}" class="qm-domain-alias" value="{$value}" autocomplete="off">
        <xsl:if test="not($qm-global)">
          <xsl:attribute name="readonly">readonly</xsl:attribute>
          <xsl:attribute name="aria-describedby">qm-domain-aliases-hint</xsl:attribute>
        </xsl:if>
      </input>
    </div>
  </xsl:template>

  <!-- An ordered list: the chosen entries in their order, moved up and down
       or taken out; the offered ones added at the end. -->
  <xsl:template name="qm-ordered-picker">
    <xsl:param name="id"/>
    <xsl:param name="legend"/>
    <xsl:param name="chosen"/>
    <xsl:param name="offered"/>
    <xsl:param name="default"/>
    <fieldset class="qm-ordered" id="qm-{$id}">
      <legend><xsl:copy-of select="$legend"/></legend>
      <xsl:if test="$default">
        <p class="qm-hint">[$Without a choice here the default ones are used.$]</p>
      </xsl:if>
      <div class="qm-field">
        <label for="qm-{$id}-chosen">[$In this order$]</label>
        <select id="qm-{$id}-chosen" class="qm-ordered-chosen" size="5">
          <xsl:for-each select="$chosen">
            <option value="{@id}"><xsl:call-template name="qm-link-text"/></option>
          </xsl:for-each>
        </select>
      </div>
      <div class="qm-actions">
        <button type="button" class="qm-button qm-button-plain" data-qm-move="up" aria-controls="qm-{$id}-chosen">[$Move up$]</button>
        <button type="button" class="qm-button qm-button-plain" data-qm-move="down" aria-controls="qm-{$id}-chosen">[$Move down$]</button>
        <button type="button" class="qm-button qm-button-plain" data-qm-move="remove" aria-controls="qm-{$id}-chosen">[$Remove$]</button>
      </div>
      <div class="qm-field">
        <label for="qm-{$id}-offered">[$Available$]</label>
        <select id="qm-{$id}-offered" class="qm-ordered-offered">
          <xsl:for-each select="$offered">
            <option value="{@id}"><xsl:call-template name="qm-link-text"/></option>
          </xsl:for-each>
        </select>
        <button type="button" class="qm-button qm-button-plain" data-qm-move="add" aria-controls="qm-{$id}-chosen">[$Add$]</button>
      </div>
    </fieldset>
  </xsl:template>

  <xsl:template name="qm-link-text">
    <xsl:value-of select="Name"/>
    <xsl:text> (</xsl:text>
    <xsl:value-of select="Host | Server"/>
    <xsl:text>)</xsl:text>
  </xsl:template>
</xsl:stylesheet>
